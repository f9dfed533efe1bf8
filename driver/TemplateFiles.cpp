/*
 * Builds the example run scripts and input files as text and puts them on disk. Each template
 * method assembles its whole text in memory and hands it to writeTemplate, which alone decides
 * between keeping an existing file and writing a new one. The methods share no state and can be
 * called in any order; a file that cannot be opened or written ends the process there, so later
 * templates are not produced.
 */
#include "TemplateFiles.h"

#include "DriverCommon.h"

namespace
{

// The leading # makes the line a shell comment, which also keeps the shell from running the
// backquoted name as a command. The result is a std::string, which lets the callers join string
// literals to it with +.
std::string cautionLine(const char* file1, const char* file2)
{
    return driver_format("# CAUTION: do not change file names of `%s' and `%s'\n", file1, file2);
}

}

TemplateFiles::~TemplateFiles()
{
}

void TemplateFiles::writeTemplate(const char* fileName, const std::string& text, bool replace)
{
    // An absent file is written even with replace false; the flag matters just for one that
    // exists.
    if (!replace && driver_path_exists(fileName))
    {
        // Opened only to prove that the file can be read; its contents are neither checked nor
        // changed.
        FILE* fp = driver_open_text(fileName);
        if (fp == nullptr)
        {
            stop_by_format("cannot open file: %s", fileName);
        }
        fclose(fp);
        return;
    }
    if (!driver_write_file(fileName, text))
    {
        stop_by_format("cannot open file: %s", fileName);
    }
}

// The closing exit 0 gives the script status 0 whatever pw.x returns, so the outcome of the
// calculation has to be judged from its output files, not from the status.
void TemplateFiles::templateShellOfESPRESSO(const char* fileName, bool replace)
{
    const std::string text = "#!/bin/sh\n"
                             "\n" +
                             cautionLine("espresso.in", "espresso.out") +
                             driver_format("pw.x -in %s 1> %s 2> %s\n", "espresso.in", "espresso.out", "espresso.err") +
                             "\n"
                             "exit 0\n";
    writeTemplate(fileName, text, replace);
}

void TemplateFiles::templateShellOfLAMMPS(const char* fileName, bool replace)
{
    // No exit line: the status of the script is that of LAMMPS.
    const std::string text = "#!/bin/sh\n"
                             "\n" +
                             cautionLine("inp.lammps", "out.lammps") +
                             driver_format("lammps < %s 1> %s 2> %s \n", "inp.lammps", "out.lammps", "err.lammps");
    writeTemplate(fileName, text, replace);
}

void TemplateFiles::templateShellOfMarlovan(const char* fileName, bool replace)
{
    // A failed training ends the script with status 1 before the export,
    // which would otherwise report success with the potential of an older
    // kirun.data. The redirections are those of /bin/sh.
    const std::string text = "#!/bin/sh\n"
                             "\n" +
                             cautionLine("kirun.e_out", "kirun.q_out") +
                             driver_format("#kirun --classical    1> %s 2> %s\n", "kirun.c_out", "kirun.c_err") +
                             driver_format("kirun --train-energy 1> %s 2> %s || exit 1\n", "kirun.e_out", "kirun.e_err") +
                             driver_format("#kirun --train-charge 1> %s 2> %s\n", "kirun.q_out", "kirun.q_err") +
                             "kirun --export >/dev/null 2>&1\n";
    writeTemplate(fileName, text, replace);
}

void TemplateFiles::templateInputOfESPRESSO(const char* fileName, bool replace)
{
    // Eight silicon atoms in the diamond structure; the mass -1.0 selects
    // the mass of the element table.
    const char* const text =
        "&CONTROL\n"
        "    calculation = 'scf'\n"
        "    tprnfor     = .true.\n"
        "    tkirun      = .true.\n"
        "    disk_io     = 'none'\n"
        "/\n"
        "\n"
        "&SYSTEM\n"
        "    ibrav       = 0\n"
        "    ntyp        = 1\n"
        "    nat         = 8\n"
        "    nosym       = .true.\n"
        "    ecutwfc     = 25.0\n"
        "    ecutrho     = 100.0\n"
        "    occupations = 'smearing'\n"
        "    smearing    = 'gaussian'\n"
        "    degauss     = 0.01\n"
        "/\n"
        "\n"
        "&ELECTRONS\n"
        "    conv_thr         = 1.0e-6\n"
        "    electron_maxstep = 200\n"
        "    mixing_beta      = 0.5\n"
        "/\n"
        "\n"
        "K_POINTS {automatic}\n"
        " 2  2  2  0 0 0\n"
        "\n"
        "CELL_PARAMETERS {angstrom}\n"
        "  5.46872796   0.00000000   0.00000000\n"
        "  0.00000000   5.46872796   0.00000000\n"
        "  0.00000000   0.00000000   5.46872796\n"
        "\n"
        "ATOMIC_SPECIES\n"
        "Si  -1.0  Si.pbe-rrkj.UPF\n"
        "\n"
        "ATOMIC_POSITIONS {angstrom}\n"
        "Si  0.000000   0.000000   0.000000\n"
        "Si  4.101546   4.101546   1.367182\n"
        "Si  0.000000   2.734364   2.734364\n"
        "Si  4.101546   1.367182   4.101546\n"
        "Si  2.734364   0.000000   2.734364\n"
        "Si  1.367182   4.101546   4.101546\n"
        "Si  2.734364   2.734364   0.000000\n"
        "Si  1.367182   1.367182   1.367182\n"
        "\n";
    writeTemplate(fileName, text, replace);
}

// One key and its value per line. The zeros of withCharge and withClassical agree with the script
// template, where the --train-charge and --classical lines are commented out.
void TemplateFiles::templateInputOfMarlovan(const char* fileName, bool replace)
{
    const char* const text =
        "restart        1\n"
        "insituTest     0\n"
        "withCharge     0\n"
        "withClassical  0\n"
        "\n"
        "symmFunc       chebyshev\n"
        "elemWeight     1\n"
        "tanhCutoff     1\n"
        "numRadius      50\n"
        "numAngle       30\n"
        "rcutRadius     6.0\n"
        "rcutAngle      6.0\n"
        "\n"
        "models         16\n"
        "layers         2\n"
        "nodes          40\n"
        "activ          twtanh\n"
        "lbfgs          32\n"
        "epochs         2000\n"
        "withHDNNP      1\n"
        "\n"
        "rmseEnergy     0.010\n"
        "rmseForce      0.100\n"
        "rmseCharge     0.010\n"
        "maxForce       10.00\n"
        "\n";
    writeTemplate(fileName, text, replace);
}
