// The failure path of the layers, which are no MPI programs: the message
// goes to standard error (standard output carries the outside program's
// own output) and the process ends with status 1.
#include "Common.h"

#include <cstdarg>

void stop_by_error(const char* message)
{
    fflush(stdout);
    fprintf(stderr, "[STOP] %s\n", message != nullptr ? message : "");
    fflush(stderr);
    exit(1);
}

void stop_by_format(const char* format, ...)
{
    char message[MESSAGE_LENGTH];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    stop_by_error(message);
}
