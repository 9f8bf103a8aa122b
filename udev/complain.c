#include "complain.h"

#include <stdarg.h>
#include <stdio.h>

int Complain(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    fputs("galvor-vfio-group: ", stderr);
    vfprintf(stderr, format, arguments);
    fputc('\n', stderr);
    va_end(arguments);
    return -1;
}
