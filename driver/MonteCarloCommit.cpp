// The commit protocol of a Monte Carlo run (see MonteCarlo.h): the mark of
// a piece of work in progress, the commit in movra.restart, the files made
// current after it, and the recovery at the start of a run.
//
// After the velocities movra.restart holds
//   commit N                  the number of commits of this run so far
//   length FILE BYTES         for each record (-1: the file did not exist)
//   replace FROM TO           a rename carried out after the commit
//   remove TO                 a removal carried out after the commit
// and movra.journal, while a piece is in progress,
//   after N                   the commit that the piece follows
//   length FILE BYTES         each record just before the piece's first append
#include "MonteCarlo.h"

#include "DriverCommon.h"
#include "SyncedFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace
{

typedef std::vector<std::string> Words;

Words splitWords(const std::string& line)
{
    Words words;
    size_t at = 0;
    while (at < line.size())
    {
        const size_t begin = line.find_first_not_of(' ', at);
        if (begin == std::string::npos)
        {
            break;
        }
        size_t end = line.find(' ', begin);
        if (end == std::string::npos)
        {
            end = line.size();
        }
        words.push_back(line.substr(begin, end - begin));
        at = end;
    }
    return words;
}

int recordIndex(const std::string& name)
{
    for (int k = 0; k < MonteCarlo::NUM_RECORDS; ++k)
    {
        if (name == MonteCarlo::RECORD_FILES[k])
        {
            return k;
        }
    }
    return -1;
}

// The lengths of the records (-1 for each that does not exist).
struct Lengths
{
    long long bytes[MonteCarlo::NUM_RECORDS];
    bool seen[MonteCarlo::NUM_RECORDS];

    Lengths()
    {
        for (int k = 0; k < MonteCarlo::NUM_RECORDS; ++k)
        {
            this->bytes[k] = -1;
            this->seen[k] = false;
        }
    }

    // A line "length FILE BYTES"; false when it is none or repeats a file.
    bool take(const Words& words)
    {
        long long value = 0;
        const int k = words.size() == 3 && words[0] == "length" ? recordIndex(words[1]) : -1;
        if (k < 0 || this->seen[k] || !text_to_long(words[2].c_str(), &value) || value < -1)
        {
            return false;
        }
        this->bytes[k] = value;
        this->seen[k] = true;
        return true;
    }

    bool complete() const
    {
        for (bool s : this->seen)
        {
            if (!s)
            {
                return false;
            }
        }
        return true;
    }

    std::string text() const
    {
        std::string lines;
        for (int k = 0; k < MonteCarlo::NUM_RECORDS; ++k)
        {
            lines += driver_format("length %s %lld\n", MonteCarlo::RECORD_FILES[k], this->bytes[k]);
        }
        return lines;
    }
};

Lengths currentLengths()
{
    Lengths lengths;
    for (int k = 0; k < MonteCarlo::NUM_RECORDS; ++k)
    {
        lengths.bytes[k] = file_length(MonteCarlo::RECORD_FILES[k]);
        lengths.seen[k] = true;
    }
    return lengths;
}

// What movra.restart says of its commit.
struct Commit
{
    bool readable = true;  // missing, or readable as far as its last line
    bool present = false;  // it has the lines after the velocities
    long long serial = 0;
    Lengths lengths;
    std::vector<std::pair<std::string, std::string>> replacements;
};

Commit readCommit()
{
    Commit commit;
    FILE* fp = driver_open_text(MonteCarlo::RESTART_FILE);
    if (fp == nullptr)
    {
        return commit;
    }

    // The restart lines: 6, then two per atom; the atom count is on line 6.
    std::string line;
    long long skip = 6;
    long long numLines = 0;
    bool serialSeen = false;
    commit.readable = false;
    bool ok = true;
    while (ok && driver_read_line(fp, &line))
    {
        ++numLines;
        if (numLines == 6)
        {
            int numAtoms = 0;
            const Words words = splitWords(line);
            ok = words.size() == 1 && text_to_int(words[0].c_str(), &numAtoms) && numAtoms > 0;
            skip = 6 + 2 * (long long) numAtoms;
            continue;
        }
        if (numLines <= skip)
        {
            continue;
        }

        const Words words = splitWords(line);
        if (words.empty())
        {
            continue;
        }
        commit.present = true;
        if (words.size() == 2 && words[0] == "commit" && !serialSeen)
        {
            ok = text_to_long(words[1].c_str(), &commit.serial) && commit.serial > 0;
            serialSeen = true;
        }
        else if (!words.empty() && words[0] == "length")
        {
            ok = commit.lengths.take(words);
        }
        else if (words.size() == 3 && words[0] == "replace")
        {
            commit.replacements.emplace_back(words[1], words[2]);
        }
        else if (words.size() == 2 && words[0] == "remove")
        {
            commit.replacements.emplace_back(std::string(), words[1]);
        }
        else
        {
            ok = false;
        }
    }
    fclose(fp);

    commit.readable = ok && numLines >= skip && (!commit.present || (serialSeen && commit.lengths.complete()));
    return commit;
}

// What movra.journal says; false when there is none. A journal that cannot
// be read stops: it is written whole or not at all.
bool readJournal(long long* after, Lengths* lengths)
{
    FILE* fp = driver_open_text(MonteCarlo::JOURNAL_FILE);
    if (fp == nullptr)
    {
        if (errno != ENOENT)
        {
            stop_by_error(driver_format("cannot open the file: %s", MonteCarlo::JOURNAL_FILE).c_str());
        }
        return false;
    }
    std::string line;
    bool ok = driver_read_line(fp, &line);
    if (ok)
    {
        const Words words = splitWords(line);
        ok = words.size() == 2 && words[0] == "after" && text_to_long(words[1].c_str(), after) && *after >= 0;
    }
    while (ok && driver_read_line(fp, &line))
    {
        ok = lengths->take(splitWords(line));
    }
    fclose(fp);
    if (!ok || !lengths->complete())
    {
        stop_by_error(driver_format("error in reading the file: %s", MonteCarlo::JOURNAL_FILE).c_str());
    }
    return true;
}

// Cuts every record back to its length (removes what did not exist).
void cutBack(const Lengths& lengths)
{
    for (int k = 0; k < MonteCarlo::NUM_RECORDS; ++k)
    {
        const char* name = MonteCarlo::RECORD_FILES[k];
        const long long length = lengths.bytes[k];
        const long long size = file_length(name);
        bool ok = true;
        if (length < 0 && size >= 0)
        {
            ok = remove(name) == 0;
        }
        else if (length >= 0 && size > length)
        {
            ok = truncate(name, (off_t) length) == 0 && sync_file(name);
        }
        if (!ok)
        {
            stop_by_error(driver_format("cannot open the file: %s", name).c_str());
        }
    }
    sync_directory_of(MonteCarlo::RESTART_FILE);
}

}

void MonteCarlo::recoverRecords(bool resuming)
{
    remove(SyncedFile::tempName(RESTART_FILE).c_str());
    remove(SyncedFile::tempName(JOURNAL_FILE).c_str());
    this->replacements.clear();
    this->pieceMarked = false;

    const Commit commit = readCommit();
    if (resuming && !commit.readable)
    {
        stop_by_error("error in reading restart file.");
    }

    long long after = 0;
    Lengths marked;
    if (readJournal(&after, &marked))
    {
        // A mark that follows the last commit: that piece was interrupted.
        // An older one was left by a piece whose commit went through.
        if (commit.readable && after == commit.serial)
        {
            cutBack(marked);
        }
        if (remove(JOURNAL_FILE) != 0)
        {
            stop_by_error(driver_format("cannot open the file: %s", JOURNAL_FILE).c_str());
        }
        sync_directory_of(JOURNAL_FILE);
    }
    this->commitSerial = commit.readable ? commit.serial : 0;

    if (!resuming || !commit.present)
    {
        return;
    }
    this->carryOutReplacements(commit.replacements);
    for (int k = 0; k < NUM_RECORDS; ++k)
    {
        if (commit.lengths.bytes[k] > 0 && file_length(RECORD_FILES[k]) < commit.lengths.bytes[k])
        {
            stop_by_error(driver_format("the file is shorter than recorded in %s: %s", RESTART_FILE, RECORD_FILES[k])
                              .c_str());
        }
    }
}

void MonteCarlo::startNewRecords()
{
    // The restart file first: a run killed among these removals must not
    // resume the old run's state on the new records.
    remove(RESTART_FILE);
    sync_directory_of(RESTART_FILE);
    for (int k = 1; k < NUM_RECORDS; ++k)
    {
        remove(RECORD_FILES[k]);
    }
    this->commitSerial = 0;
    this->replacements.clear();
    this->pieceMarked = false;
}

void MonteCarlo::markPiece()
{
    if (this->pieceMarked)
    {
        return;
    }
    const Lengths lengths = currentLengths();
    const std::string text = driver_format("after %lld\n", this->commitSerial) + lengths.text();
    if (!synced_write_file(JOURNAL_FILE, text))
    {
        stop_by_error(driver_format("cannot open the file: %s", JOURNAL_FILE).c_str());
    }
    for (int k = 0; k < NUM_RECORDS; ++k)
    {
        this->markedLengths[k] = lengths.bytes[k];
    }
    this->pieceMarked = true;
}

void MonteCarlo::rollBackPiece()
{
    if (!this->pieceMarked)
    {
        return;
    }
    Lengths lengths;
    for (int k = 0; k < NUM_RECORDS; ++k)
    {
        lengths.bytes[k] = this->markedLengths[k];
    }
    cutBack(lengths);
    remove(JOURNAL_FILE);
    this->pieceMarked = false;
}

void MonteCarlo::failRecord(const char* fileName)
{
    this->rollBackPiece();
    stop_by_error(driver_format("cannot open the file: %s", fileName).c_str());
}

void MonteCarlo::writeRecord(const char* fileName, const std::string& text, bool append)
{
    if (!append)
    {
        if (!synced_write_file(fileName, text))
        {
            this->failRecord(fileName);
        }
        return;
    }

    this->markPiece();
    FILE* fp = fopen(fileName, "a");
    if (fp == nullptr)
    {
        this->failRecord(fileName);
    }
    const bool written = fwrite(text.data(), 1, text.size(), fp) == text.size();
    if (fclose(fp) != 0 || !written)
    {
        this->failRecord(fileName);
    }
}

void MonteCarlo::restartFileOfLAMMPS(int trainStep, int dftStep, bool toRemove)
{
    const std::string path = nnpPath(trainStep, dftStep) + "/lammps.restart";
    if (toRemove)
    {
        remove(path.c_str());
        return;
    }
    const std::string target = "lammps.restart";
    for (Replacement& replacement : this->replacements)
    {
        if (replacement.second == target)
        {
            replacement.first = file_length(path) >= 0 ? path : std::string();
            return;
        }
    }
    this->replacements.emplace_back(file_length(path) >= 0 ? path : std::string(), target);
}

bool MonteCarlo::stageFile(const char* srcFile, const char* dstFile, bool mustExist)
{
    // The names stand in movra.restart as words.
    const std::string staged = std::string(dstFile) + ".staged";
    if (strpbrk(dstFile, " \t\n") != nullptr || strpbrk(srcFile, "\n") != nullptr)
    {
        printf("\ncannot open the file: %s\n\n", dstFile);
        return false;
    }
    FILE* probe = driver_open_text(srcFile);
    if (probe == nullptr)
    {
        if (mustExist)
        {
            printf("\ncannot open the file: %s\n\n", srcFile);
            return false;
        }
        return true;
    }
    fclose(probe);

    if (!copyFile(srcFile, staged.c_str(), false, true))
    {
        return false;
    }
    for (Replacement& replacement : this->replacements)
    {
        if (replacement.second == dstFile)
        {
            replacement.first = staged;
            return true;
        }
    }
    this->replacements.emplace_back(staged, dstFile);
    return true;
}

void MonteCarlo::carryOutReplacements(const std::vector<Replacement>& list) const
{
    for (const Replacement& replacement : list)
    {
        const std::string& from = replacement.first;
        const std::string& to = replacement.second;
        bool ok = true;
        if (from.empty())
        {
            ok = file_length(to) < 0 || remove(to.c_str()) == 0;
        }
        else if (file_length(from) >= 0)
        {
            ok = rename(from.c_str(), to.c_str()) == 0;
        }
        if (!ok)
        {
            stop_by_error(driver_format("cannot rename the file: %s", to.c_str()).c_str());
        }
        sync_directory_of(to);
    }
}

void MonteCarlo::writeRestartFile(int trainStep, int dftStep, int totalStep, int nnpSteps, int numAccepted,
                                  double errorEnergy, bool lammpsRestart)
{
    std::string text = driver_format("%d %d %d %d %d %.16e %d\n", trainStep, dftStep, totalStep, nnpSteps,
                                     numAccepted, errorEnergy, lammpsRestart ? 1 : 0);
    text += driver_format("%.16e %.16e\n", this->energyCurr, this->kineticCurr);
    for (int i = 0; i < 3; ++i)
    {
        text += driver_format("%.16e %.16e %.16e\n", this->cellCurr[i][0], this->cellCurr[i][1], this->cellCurr[i][2]);
    }
    text += driver_format("%d\n", this->numAtoms);
    for (const RowArray<double>* rows : {&this->coordsCurr, &this->velocities})
    {
        for (int i = 0; i < this->numAtoms; ++i)
        {
            text += driver_format("%.16e %.16e %.16e\n", (*rows)[i][0], (*rows)[i][1], (*rows)[i][2]);
        }
    }

    // The records as they stand go to the disk before the commit names
    // their lengths.
    for (int k = 0; k < NUM_RECORDS; ++k)
    {
        if (!sync_file(RECORD_FILES[k]))
        {
            this->failRecord(RECORD_FILES[k]);
        }
    }
    const long long serial = this->commitSerial + 1;
    text += driver_format("commit %lld\n", serial);
    text += currentLengths().text();
    for (const Replacement& replacement : this->replacements)
    {
        text += replacement.first.empty() ? driver_format("remove %s\n", replacement.second.c_str())
                                          : driver_format("replace %s %s\n", replacement.first.c_str(),
                                                          replacement.second.c_str());
    }
    if (!synced_write_file(RESTART_FILE, text))
    {
        this->failRecord(RESTART_FILE);
    }

    // Committed: the mark is stale from here on, and the registered files
    // are made current (again by a resumed run if this one is stopped).
    this->commitSerial = serial;
    if (this->pieceMarked)
    {
        remove(JOURNAL_FILE);
        this->pieceMarked = false;
    }
    std::vector<Replacement> list;
    list.swap(this->replacements);
    this->carryOutReplacements(list);
}
