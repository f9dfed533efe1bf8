// Runs one piece of the driver as a process, so that tests see its fatal
// stops as a user does (standard output and exit status):
//
//   movra_helper property FILE          Property::readProperty on FILE
//
// Each prints "done" and exits with status 0 when nothing stopped it.
#include "Property.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    const char* what = argc > 1 ? argv[1] : "";
    const char* file = argc > 2 ? argv[2] : "";
    if (strcmp(what, "property") == 0)
    {
        Property property;
        property.readProperty(file);
    }
    else
    {
        fprintf(stderr, "usage: movra_helper property FILE\n");
        return 2;
    }
    printf("done\n");
    return 0;
}
