#include "framework/VertexArray.h"

#include "framework/gl.h"

void bindVertexArray(uint32_t program, uint32_t vbo, const FloatAttribute (&attributes)[2],
                     uint32_t& vao)
{
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);

    GLint locations[2];
    for (int i = 0; i < 2; ++i)
        locations[i] = glGetAttribLocation(program, attributes[i].name);
    const GLsizei stride = (attributes[0].components + attributes[1].components) * sizeof(float);
    size_t offset = 0;
    for (int i = 0; i < 2; ++i) {
        glVertexAttribPointer(locations[i], attributes[i].components, GL_FLOAT, GL_FALSE, stride,
                              reinterpret_cast<const void*>(offset));
        offset += attributes[i].components * sizeof(float);
    }
    for (GLint location : locations)
        glEnableVertexAttribArray(location);
}
