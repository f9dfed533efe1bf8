#ifndef PWINPUT_H_
#define PWINPUT_H_

#include <string>
#include <vector>

// A Quantum ESPRESSO pw.x input as the layer sees it: the flag tkirun (which
// pw.x itself refuses), where pw.x leaves its XML file, and the text that pw.x
// is given instead, without the flag.
//
// Namelists are scanned the way Fortran reads them: keys ignore case, values
// are separated by blanks, commas or line ends, strings are quoted with ' or
// " (a doubled quote stands for itself), '!' and '#' start a comment outside
// strings, and '/' or "&end" ends the namelist. Lines outside namelists are
// cards and are left alone, except that the atom lines of ATOMIC_POSITIONS
// are counted.
class PwInput
{
public:
    PwInput();

    // Scans the text of an input. False, with a message, on a text the layer
    // cannot clean: a tkirun value that is not a logical word, a string that
    // is never closed, or, with tkirun set, more atom lines than nat (pw.x
    // would silently leave the extra atoms out).
    bool parse(const std::string& text, std::string* error);

    // tkirun as set by its last assignment with a logical word
    // (.true., true, .t., t, .false., false, .f., f, in any case); false when
    // the input does not set it.
    bool withKirun() const { return kirun; }

    // The input without any tkirun assignment. When tkirun is set, a
    // disk_io = 'none' is removed too, since pw.x then writes no XML file at
    // all; the run falls back on pw.x's default.
    std::string cleanedText() const;

    // disk_io = 'none' in &control: pw.x writes no data files.
    bool setsDiskIoNone() const { return !diskIoNone.empty(); }

    // True when cleanedText() dropped disk_io = 'none': the files pw.x writes
    // only for the layer's sake are to be removed after the run.
    bool hasDroppedDiskIo() const { return kirun && setsDiskIoNone(); }

    // prefix of &control, "pwscf" when unset.
    const std::string& getPrefix() const { return prefix; }

    // outdir of &control; when unset, tmpDir (the value of ESPRESSO_TMPDIR)
    // if it is not empty, else "./".
    std::string outDir(const char* tmpDir) const;

    // <outdir>/<prefix>.xml, <outdir>/<prefix>.save and <prefix>.kirun.
    std::string xmlPath(const char* tmpDir) const;
    std::string saveDir(const char* tmpDir) const;
    std::string recordPath() const { return prefix + ".kirun"; }

private:
    struct Span
    {
        size_t begin;
        size_t end;
    };

    std::string text;
    bool kirun;
    std::string prefix;
    std::string outdir;
    bool hasOutdir;
    std::vector<Span> kirunSpans;
    std::vector<Span> diskIoNone;
};

#endif
