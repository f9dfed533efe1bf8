// Reads a ReaxFF parameter file of the working directory (the argument, by
// default "ffield.reax") as the evaluator does: exit status 0 when the file is
// accepted, 1 through the failure path with its "[STOP] ..." message.
#include "ReaxParam.h"

int main(int argc, char** argv)
{
    const char* fileName = argc > 1 ? argv[1] : "ffield.reax";
    ReaxParam param(-1.0, fileName);
    return 0;
}
