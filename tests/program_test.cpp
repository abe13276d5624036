#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "framework/BuildSettings.h"
#include "framework/Program.h"
#include "tests/GlWindow.h"
#include "tests/Scratch.h"

namespace {

const char* goodVertex =
    "#version 110\n"
    "attribute vec2 myVertex;\n"
    "varying vec3 myFragColor;\n"
    "void main() { myFragColor = vec3(1.0); gl_Position = vec4(myVertex, 0.0, 1.0); }\n";
const char* goodFragment = "#version 110\n"
                           "varying vec3 myFragColor;\n"
                           "void main() { gl_FragColor = vec4(myFragColor, 1.0); }\n";
const char* brokenShader = "#version 110\nvoid main() { gl_Position = ; }\n";
// Compiles, but reads a varying that the vertex shader never writes.
const char* unmatchedFragment = "#version 110\n"
                                "varying vec4 myMissing;\n"
                                "void main() { gl_FragColor = myMissing; }\n";

// A shader file in the scratch folder, named after the running test.
std::string file(const char* name, const std::string& text)
{
    return writeFile(scratchPath(name), text);
}

class ProgramTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(window.ready()); }

    // What the loader prints for the pair of files.
    static std::string output(const std::string& vertexPath, const std::string& fragmentPath,
                              uint32_t* program = nullptr)
    {
        testing::internal::CaptureStdout();
        const Program built(vertexPath.c_str(), fragmentPath.c_str());
        if (program)
            *program = built.id;
        return testing::internal::GetCapturedStdout();
    }

    // Runs `read` as an unprivileged user when the test runs as root, who
    // can read any file.
    template <class Read>
    static std::string unprivileged(Read read)
    {
        const bool root = geteuid() == 0;
        if (root && seteuid(65534) != 0)
            return "cannot drop privileges";
        std::string out = read();
        if (root && seteuid(0) != 0)
            std::abort();
        return out;
    }

    static bool linked(uint32_t program)
    {
        GLint status = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &status);
        return status == GL_TRUE;
    }

    GlWindow window{64, 64};
};

TEST_F(ProgramTest, ShippedShadersLinkSilently)
{
    testing::internal::CaptureStdout();
    const Program program(dataPath("pixel_vs.txt").c_str(), dataPath("pixel_fs.txt").c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(linked(program.id));
    EXPECT_GE(glGetAttribLocation(program.id, "myVertex"), 0);
    EXPECT_GE(glGetAttribLocation(program.id, "myColor"), 0);

    // Both shaders are gone once the program is released.
    glDeleteProgram(program.id);
    EXPECT_FALSE(glIsShader(program.vertexShader));
    EXPECT_FALSE(glIsShader(program.fragmentShader));
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// Files the loader cannot read, each made by `make` in `folder`.
struct UnreadableCase {
    const char* what;
    std::string (*make)(const std::string& folder);
};

// Its files lie in a fresh folder that any user can reach (the build tree
// may lie where an unprivileged user cannot), removed afterwards.
class UnreadableFile : public ProgramTest, public testing::WithParamInterface<UnreadableCase> {
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        char name[] = "/tmp/fillrate-shaders-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder = std::string(name) + "/";
        chmod(name, 0755);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::string folder;
};

TEST_P(UnreadableFile, IsReportedThenEmptySourcesAreCompiled)
{
    const std::string vertex = writeFile(folder + "vs", goodVertex);
    const std::string fragment = writeFile(folder + "fs", goodFragment);
    const std::string empty = writeFile(folder + "empty", "");
    const std::string unreadable = GetParam().make(folder);

    const std::string readFailure = "Failed to read file at path:";
    // The driver's verdict on empty sources, as it reports it for empty files.
    const std::string bothEmpty = output(empty, empty);
    const std::string fragmentEmpty = output(vertex, empty);
    EXPECT_NE(bothEmpty, "") << "an empty program does not link";

    uint32_t program = 0;
    EXPECT_EQ(unprivileged([&] { return output(unreadable, fragment, &program); }),
              readFailure + unreadable + "\n" + fragment + "\n" + bothEmpty);
    EXPECT_FALSE(linked(program));
    EXPECT_EQ(unprivileged([&] { return output(vertex, unreadable, &program); }),
              readFailure + vertex + "\n" + unreadable + "\n" + fragmentEmpty);
    EXPECT_FALSE(linked(program));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableFile,
    testing::Values(UnreadableCase{"Missing",
                                   [](const std::string& folder) { return folder + "missing"; }},
                    UnreadableCase{"Directory",
                                   [](const std::string& folder) {
                                       const std::string path = folder + "folder";
                                       mkdir(path.c_str(), 0755);
                                       return path;
                                   }},
                    UnreadableCase{"NoPermission",
                                   [](const std::string& folder) {
                                       const std::string path =
                                           writeFile(folder + "locked", goodVertex);
                                       chmod(path.c_str(), 0);
                                       return path;
                                   }}),
    [](const testing::TestParamInfo<UnreadableCase>& info) { return info.param.what; });

TEST_F(ProgramTest, EmptyFileIsAnEmptySource)
{
    const std::string out = output(file("vs", ""), file("fs", goodFragment));
    EXPECT_EQ(out.rfind("VERTEX_SHADER_COMPILATION_ERROR\n", 0), 0u) << out;
    EXPECT_EQ(out.find("Failed to read file"), std::string::npos) << out;
}

TEST_F(ProgramTest, SeveralMegabyteFileIsReadWhole)
{
    // The vertex shader's main comes after 4 MiB of comments.
    std::string source = "#version 110\n";
    const std::string comment = "// " + std::string(60, '-') + "\n";
    while (source.size() < (4u << 20))
        source += comment;
    source += "attribute vec2 myVertex;\n"
              "varying vec3 myFragColor;\n"
              "void main() { myFragColor = vec3(1.0); gl_Position = vec4(myVertex, 0.0, 1.0); }\n";
    uint32_t program = 0;
    EXPECT_EQ(output(file("vs", source), file("fs", goodFragment), &program), "");
    EXPECT_TRUE(linked(program));
}

struct CompileErrorCase {
    const char* what;
    const char* vertex;
    const char* fragment;
    const char* tag;
};

class CompileError : public ProgramTest, public testing::WithParamInterface<CompileErrorCase> {};

TEST_P(CompileError, IsReportedWithTheLogAndTheProgramIsStillLinked)
{
    const CompileErrorCase& c = GetParam();
    uint32_t program = 0;
    const std::string out = output(file("vs", c.vertex), file("fs", c.fragment), &program);
    EXPECT_EQ(out.rfind(std::string(c.tag) + "\n", 0), 0u) << out;
    EXPECT_NE(out.find("error"), std::string::npos) << "the driver's log follows";
    EXPECT_NE(out.find("\nPROGRAM_LINK_ERROR\n"), std::string::npos) << out;
    EXPECT_NE(program, 0u);
    EXPECT_FALSE(linked(program));
}

INSTANTIATE_TEST_SUITE_P(Cases, CompileError,
                         testing::Values(CompileErrorCase{"Vertex", brokenShader, goodFragment,
                                                          "VERTEX_SHADER_COMPILATION_ERROR"},
                                         CompileErrorCase{"Fragment", goodVertex, brokenShader,
                                                          "FRAGMENT_SHADER_COMPILATION_ERROR"}),
                         [](const testing::TestParamInfo<CompileErrorCase>& info) {
                             return info.param.what;
                         });

TEST_F(ProgramTest, LinkErrorIsReportedWithTheLog)
{
    uint32_t program = 0;
    const std::string out = output(file("vs", goodVertex), file("fs", unmatchedFragment), &program);
    EXPECT_EQ(out.rfind("PROGRAM_LINK_ERROR\n", 0), 0u) << out;
    EXPECT_GT(out.size(), std::string("PROGRAM_LINK_ERROR\n\n").size()) << "with the driver's log";
    EXPECT_FALSE(linked(program));
}

TEST_F(ProgramTest, LongLogIsCutTo511Characters)
{
    std::string source = "#version 110\nvoid main() {\n";
    for (int i = 0; i < 60; ++i)
        source += "  gl_Position = undeclaredValue" + std::to_string(i) + ";\n";
    source += "}\n";

    // The whole log, straight from the driver.
    const GLuint shader = glCreateShader(GL_VERTEX_SHADER);
    const char* text = source.c_str();
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    GLint length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    std::string fullLog(length, '\0');
    glGetShaderInfoLog(shader, length, nullptr, &fullLog[0]);
    glDeleteShader(shader);
    ASSERT_GT(fullLog.size(), 600u);

    const std::string out = output(file("vs", source), file("fs", goodFragment));
    EXPECT_EQ(out.rfind("VERTEX_SHADER_COMPILATION_ERROR\n" + fullLog.substr(0, 511)
                            + "\nPROGRAM_LINK_ERROR\n",
                        0),
              0u)
        << out;
}

}  // namespace
