/* Preloaded in the sanitizer runs: keeps every shared library loaded until
 * the process ends, so that LeakSanitizer can name the library a leak lies
 * in (the OpenGL driver is unloaded when GLFW terminates). */
int dlclose(void* handle)
{
    (void)handle;
    return 0;
}
