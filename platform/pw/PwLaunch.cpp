/*
 * Settles what must be known around a pw.x launch: the rank of this process, the argument that
 * names the input file, and the input's full text. The functions share no state; launchedRank()
 * falls back to 0, while the others report failure through *error.
 */
#include "PwLaunch.h"

#include "Common.h"

#include <cstring>

int launchedRank()
{
    static const char* const VARIABLES[] = {"OMPI_COMM_WORLD_RANK", "PMIX_RANK", "PMI_RANK",
                                            "MV2_COMM_WORLD_RANK", "SLURM_PROCID"};
    for (const char* name : VARIABLES)
    {
        const char* value = getenv(name);
        int rank = 0;
        // A value that is no number or is negative passes the choice to the next variable.
        if (value != nullptr && text_to_int(value, &rank) && rank >= 0)
        {
            return rank;
        }
    }
    return 0;
}

int findInputArgument(int argc, char** argv, std::string* error)
{
    int found = -1;
    for (int i = 1; i < argc; ++i)
    {
        const char* word = argv[i];
        if (strcmp(word, "-in") == 0 || strcmp(word, "-i") == 0 || strcmp(word, "-inp") == 0 ||
            strcmp(word, "-input") == 0)
        {
            if (i + 1 >= argc)
            {
                *error = std::string(word) + " needs the name of the input file";
                return -2;
            }
            // Skips the name, so a file called "-i" is not taken for an option; the last option
            // given wins.
            found = ++i;
        }
    }
    return found;
}

bool readStream(FILE* fp, const std::string& name, std::string* text, std::string* error)
{
    text->clear();
    char buffer[1 << 16];
    size_t count = 0;
    while ((count = fread(buffer, 1, sizeof(buffer), fp)) > 0)
    {
        if (text->size() + count > PW_MAX_INPUT)
        {
            *error = "the input " + name + " is larger than 256 MiB";
            return false;
        }
        text->append(buffer, count);
    }
    // fread returns 0 at the end and on an error alike; only ferror tells them apart.
    if (ferror(fp))
    {
        *error = "cannot read the input " + name;
        return false;
    }
    return true;
}

bool readFileText(const std::string& path, std::string* text, std::string* error)
{
    FILE* fp = fopen(path.c_str(), "rb");
    if (fp == nullptr)
    {
        *error = "cannot open file: " + path;
        return false;
    }
    const bool ok = readStream(fp, path, text, error);
    fclose(fp);
    return ok;
}
