#include "framework/Program.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "framework/gl.h"

namespace {

constexpr GLsizei infoLogSize = 512;

bool readFile(const char* path, std::string& text)
{
    std::ifstream file(path);
    if (!file.is_open())
        return false;
    // Read through the stream itself, so that a read error (a directory,
    // say) shows as a bad stream rather than as an empty file.
    std::stringstream content;
    char chunk[4096];
    while (file.read(chunk, sizeof chunk) || file.gcount() > 0)
        content.write(chunk, file.gcount());
    if (file.bad())
        return false;
    text = content.str();
    return true;
}

GLuint compileShader(GLenum type, const std::string& source, const char* errorTag)
{
    const GLuint shader = glCreateShader(type);
    const char* text = source.c_str();
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    GLint compiled = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    if (!compiled) {
        char log[infoLogSize] = {};
        glGetShaderInfoLog(shader, infoLogSize, nullptr, log);
        std::cout << errorTag << std::endl << log << std::endl;
    }
    return shader;
}

}  // namespace

Program::Program(const char* vertexPath, const char* fragmentPath)
{
    std::string vertexSource;
    std::string fragmentSource;
    if (!readFile(vertexPath, vertexSource) || !readFile(fragmentPath, fragmentSource))
        std::cout << "Failed to read file at path:" << vertexPath << std::endl
                  << fragmentPath << std::endl;

    vertexShader = compileShader(GL_VERTEX_SHADER, vertexSource, "VERTEX_SHADER_COMPILATION_ERROR");
    fragmentShader =
        compileShader(GL_FRAGMENT_SHADER, fragmentSource, "FRAGMENT_SHADER_COMPILATION_ERROR");

    id = glCreateProgram();
    glAttachShader(id, vertexShader);
    glAttachShader(id, fragmentShader);
    glLinkProgram(id);
    GLint linked = 0;
    glGetProgramiv(id, GL_LINK_STATUS, &linked);
    if (!linked) {
        char log[infoLogSize] = {};
        glGetProgramInfoLog(id, infoLogSize, nullptr, log);
        std::cout << "PROGRAM_LINK_ERROR" << std::endl << log << std::endl;
    }

    glDeleteShader(vertexShader);
    glDeleteShader(fragmentShader);
}
