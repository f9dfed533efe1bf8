#include "BehlerTemp.h"
#include "Common.h"
#include "Property.h"

namespace
{

// Reads one answer line; false for end of input. Text past the buffer is
// skipped with the rest of the line. An answer is the first word of its
// line, and a number only when that whole word is one.
bool readAnswer(char* line, int size)
{
    fflush(stdout);
    return readTextLine(stdin, line, size) != 0;
}

bool answerInt(int* value)
{
    char line[LINE_LENGTH];
    return readAnswer(line, sizeof(line)) && TextFields(line).toInt(0, value) && *value <= PROPERTY_MAX_SIZE;
}

bool answerReal(real* value)
{
    char line[LINE_LENGTH];
    return readAnswer(line, sizeof(line)) && TextFields(line).toReal(0, value);
}

}

void generateBehler(const char* fileName)
{
    const int defaultRadius = 50;
    const real defaultCutoff = (real) 6.0;
    const int defaultAngle = 15;

    int numRadius = defaultRadius;
    printf("\nnumber of G2 symmetry functions [default is %d]:\n", defaultRadius);
    printf(">>> ");
    if (!answerInt(&numRadius) || numRadius < 1)
    {
        numRadius = defaultRadius;
    }
    if (numRadius == 1)
    {
        printf("\n  * There is 1 G2 symmetry function.\n");
    }
    else
    {
        printf("\n  * There are %d G2 symmetry functions.\n", numRadius);
    }

    real rcutRadius = defaultCutoff;
    printf("\ncutoff radius for G2 symmetry functions [default is %.1f]:\n", (double) defaultCutoff);
    printf(">>> ");
    if (!answerReal(&rcutRadius) || !(rcutRadius > ZERO))
    {
        rcutRadius = defaultCutoff;
    }
    printf("\n  * Cutoff of G2 symmetry functions is %.6f.\n", (double) rcutRadius);

    int numAngle = defaultAngle;
    printf("\nnumber of G3 symmetry functions w/o lambda-freedom [default is %d]:\n", defaultAngle);
    printf(">>> ");
    if (!answerInt(&numAngle) || numAngle < 0)
    {
        numAngle = defaultAngle;
    }

    real rcutAngle = rcutRadius;
    if (numAngle == 0)
    {
        printf("\n  * There is no G3 symmetry function.\n");
    }
    else
    {
        printf("\n  * There are %d x 2 G3 symmetry functions.\n", numAngle);

        printf("\ncutoff radius for G3 symmetry functions [default is %.1f]:\n", (double) rcutRadius);
        printf(">>> ");
        if (!answerReal(&rcutAngle) || !(rcutAngle > ZERO))
        {
            rcutAngle = rcutRadius;
        }
        printf("\n  * Cutoff of G3 symmetry functions is %.6f.\n", (double) rcutAngle);
    }
    fflush(stdout);

    // The G2 functions are spread over the cut-off, which takes two of them:
    // a single one would give a file that cannot be read back.
    if (numRadius < 2)
    {
        stop_by_format("there are no G2 functions: %s", fileName);
    }

    Property* property = new Property();
    property->templateBehler(fileName, numRadius, numAngle, rcutRadius, rcutAngle, true);
    delete property;
}
