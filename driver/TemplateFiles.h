#ifndef TEMPLATEFILES_H_
#define TEMPLATEFILES_H_

#include <string>

// Examples of the files a run needs besides its settings: the run scripts
// of pw.x, LAMMPS and the trainer, the input of pw.x and the trainer's
// settings for the training runs. With replace false an existing file is
// left alone (one that exists but cannot be read stops with "cannot open
// file: %s"); otherwise it is replaced atomically. A file that cannot be
// written stops with "cannot open file: %s".
class TemplateFiles
{
public:
    virtual ~TemplateFiles();

    static void templateShellOfESPRESSO(const char* fileName, bool replace);
    static void templateInputOfESPRESSO(const char* fileName, bool replace);
    static void templateShellOfLAMMPS(const char* fileName, bool replace);
    static void templateShellOfMarlovan(const char* fileName, bool replace);
    static void templateInputOfMarlovan(const char* fileName, bool replace);

    // The writer behind every template of the driver, also of its settings.
    static void writeTemplate(const char* fileName, const std::string& text, bool replace);
};

#endif
