#include "StablePstate.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace {

int request(int fd, union drm_amdgpu_ctx& args)
{
    int result;
    do {
        result = ioctl(fd, DRM_IOCTL_AMDGPU_CTX, &args);
    } while (result == -1 && (errno == EINTR || errno == EAGAIN));
    return result;
}

}  // namespace

union drm_amdgpu_ctx allocateContextRequest()
{
    union drm_amdgpu_ctx args;
    std::memset(&args, 0, sizeof args);
    args.in.op = AMDGPU_CTX_OP_ALLOC_CTX;
    args.in.priority = AMDGPU_CTX_PRIORITY_NORMAL;
    return args;
}

union drm_amdgpu_ctx setStablePstateRequest(unsigned contextId, StableLevel level)
{
    union drm_amdgpu_ctx args;
    std::memset(&args, 0, sizeof args);
    args.in.op = AMDGPU_CTX_OP_SET_STABLE_PSTATE;
    args.in.flags = stableFlags(level);
    args.in.ctx_id = contextId;
    return args;
}

union drm_amdgpu_ctx getStablePstateRequest(unsigned contextId)
{
    union drm_amdgpu_ctx args;
    std::memset(&args, 0, sizeof args);
    args.in.op = AMDGPU_CTX_OP_GET_STABLE_PSTATE;
    args.in.ctx_id = contextId;
    return args;
}

unsigned stableFlags(StableLevel level)
{
    return level == StableLevel::Peak ? AMDGPU_CTX_STABLE_PSTATE_PEAK
                                      : AMDGPU_CTX_STABLE_PSTATE_STANDARD;
}

const char* levelName(unsigned flags)
{
    switch (flags & AMDGPU_CTX_STABLE_PSTATE_FLAGS_MASK) {
    case AMDGPU_CTX_STABLE_PSTATE_NONE:
        return "none";
    case AMDGPU_CTX_STABLE_PSTATE_STANDARD:
        return "standard";
    case AMDGPU_CTX_STABLE_PSTATE_MIN_SCLK:
        return "min_sclk";
    case AMDGPU_CTX_STABLE_PSTATE_MIN_MCLK:
        return "min_mclk";
    case AMDGPU_CTX_STABLE_PSTATE_PEAK:
        return "peak";
    }
    return "unknown";
}

StablePstate::StablePstate(int fd, StableLevel level) : fd_(fd)
{
    union drm_amdgpu_ctx args = allocateContextRequest();
    if (request(fd_, args) != 0) {
        error_ = errno == ENOTTY || errno == EINVAL
                     ? "not an amdgpu render node"
                     : std::string("no context could be made: ") + std::strerror(errno);
        return;
    }
    allocated_ = true;
    contextId_ = args.out.alloc.ctx_id;
    args = setStablePstateRequest(contextId_, level);
    if (request(fd_, args) != 0) {
        error_ = errno == EBUSY ? "another process holds its stable power state"
                 : errno == EINVAL
                     ? "its kernel has no stable power state for contexts (5.18+)"
                     : std::string("the stable power state was refused: ") + std::strerror(errno);
        release();
        return;
    }
    held_ = true;
    args = getStablePstateRequest(contextId_);
    level_ = request(fd_, args) == 0 ? args.out.pstate.flags : stableFlags(level);
}

void StablePstate::release()
{
    if (!allocated_)
        return;
    if (held_) {
        union drm_amdgpu_ctx args = setStablePstateRequest(contextId_, StableLevel::Standard);
        args.in.flags = AMDGPU_CTX_STABLE_PSTATE_NONE;
        request(fd_, args);
        held_ = false;
    }
    union drm_amdgpu_ctx args = allocateContextRequest();
    args.in.op = AMDGPU_CTX_OP_FREE_CTX;
    args.in.ctx_id = contextId_;
    request(fd_, args);
    allocated_ = false;
}
