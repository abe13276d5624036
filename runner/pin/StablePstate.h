#pragma once

#include <string>

#include <libdrm/amdgpu_drm.h>

// amdgpu's stable power state, held through a context of the holder's own
// on a render node: the kernel keeps the GPU's clocks at the profiling
// level asked while the context lives, and sets them back to automatic
// when it ends, also when its file is closed because the holder died.

enum class StableLevel { Standard, Peak };

// The requests of DRM_IOCTL_AMDGPU_CTX, as the kernel reads them.
union drm_amdgpu_ctx allocateContextRequest();
union drm_amdgpu_ctx setStablePstateRequest(unsigned contextId, StableLevel level);
union drm_amdgpu_ctx getStablePstateRequest(unsigned contextId);
unsigned stableFlags(StableLevel level);
const char* levelName(unsigned flags);

// A context on an open render node, held at a level until release() or
// the file's end. `error` says why it could not be.
class StablePstate {
public:
    StablePstate(int fd, StableLevel level);
    ~StablePstate() { release(); }
    StablePstate(const StablePstate&) = delete;
    StablePstate& operator=(const StablePstate&) = delete;

    bool held() const { return held_; }
    const std::string& error() const { return error_; }
    // The level the kernel says the context holds.
    unsigned level() const { return level_; }
    void release();

private:
    int fd_;
    unsigned contextId_ = 0;
    bool allocated_ = false;
    bool held_ = false;
    unsigned level_ = AMDGPU_CTX_STABLE_PSTATE_NONE;
    std::string error_;
};
