#include "SplitTraining.h"
#include "DataRecord.h"
#include "GeometrySet.h"
#include "Random.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

namespace
{

// One configuration: the bytes [begin, end) of its file, whole lines.
struct DataBlock
{
    size_t begin;
    size_t end;
};

// A data file as read, with the extent of every configuration in it.
struct DataFile
{
    const char* fileName;
    std::string text;
    std::vector<DataBlock> blocks;
};

// Test hook: the environment variable KIRUN_SPLIT_KILL names a point of the
// split at which the process kills itself as a "kill -9" from outside would,
// so that tests can show that no point of the split loses a configuration.
// What was written to the file being written (if any) is flushed first.
void killPoint(const char* point, FILE* writing = nullptr)
{
    const char* at = getenv("KIRUN_SPLIT_KILL");
    if (at != nullptr && strcmp(at, point) == 0)
    {
        fflush(stdout);
        if (writing != nullptr)
        {
            fflush(writing);
        }
        raise(SIGKILL);
    }
}

bool isRate(real rate)
{
    return rate > ZERO && rate < ONE;  // false for NaN
}

// The rate typed at the prompt; an answer that cannot be read, or the end of
// the input, leaves the rate as it was.
real answerRate(real rate)
{
    char line[DATA_LINE_MAX + 1];
    if (readTextLine(stdin, line, sizeof(line)) != 1)
    {
        return rate;
    }

    char* tokens[1];
    real value = ZERO;
    if (text_split(line, tokens, 1) >= 1 && text_to_real(tokens[0], &value))
    {
        return value;
    }
    return rate;
}

// Reads a whole file into memory. A missing file is allowed when
// mayBeMissing is set (false is returned); any other failure stops.
bool readWholeFile(const char* fileName, bool mayBeMissing, std::string* text)
{
    FILE* fp = fopen(fileName, "rb");
    if (fp == nullptr)
    {
        if (mayBeMissing && errno == ENOENT)
        {
            return false;
        }
        stop_by_format("cannot open file: %s", fileName);
    }

    std::vector<char> buffer(1 << 16);
    size_t count = 0;
    while ((count = fread(buffer.data(), 1, buffer.size(), fp)) > 0)
    {
        text->append(buffer.data(), count);
    }
    const bool failed = ferror(fp) != 0;
    fclose(fp);

    if (failed)
    {
        stop_by_format("cannot open file: %s", fileName);
    }
    return true;
}

// Walks through the lines of a text held in memory.
class LineReader
{
public:
    explicit LineReader(const std::string& text) : text(text) {}

    // Moves to the next line; false at the end of the text.
    bool next()
    {
        if (this->following >= this->text.size())
        {
            return false;
        }
        this->begin = this->following;
        const char* data = this->text.data();
        const void* feed = memchr(data + this->begin, '\n', this->text.size() - this->begin);
        this->end = feed != nullptr ? (size_t) ((const char*) feed - data) : this->text.size();
        this->following = feed != nullptr ? this->end + 1 : this->end;
        ++this->number;
        return true;
    }

    // Number of the current line, counted from 1.
    int lineNumber() const { return this->number; }

    // Where the current line starts, and where the line after it starts.
    size_t lineBegin() const { return this->begin; }
    size_t nextBegin() const { return this->following; }

    // Copies the current line; false for a line that is no text (it holds
    // a NUL byte). A line longer than a data line may be, without its line
    // feed, stops the run: it could not be read back.
    bool copy(char* line, int igeom, const char* fileName) const
    {
        const size_t length = this->end - this->begin;
        if (length > DATA_LINE_MAX - 1)
        {
            stop_by_format("too long line (over %d characters) in geometry #%d at line %d: %s",
                           DATA_LINE_MAX, igeom, this->number, fileName);
        }
        const char* data = this->text.data() + this->begin;
        if (memchr(data, '\0', length) != nullptr)
        {
            return false;
        }
        memcpy(line, data, length);
        line[length] = '\0';
        return true;
    }

    // Whether the current line holds nothing but blanks.
    bool blank(int igeom, const char* fileName) const
    {
        char line[DATA_LINE_MAX + 1];
        char* tokens[1];
        return this->copy(line, igeom, fileName) && text_split(line, tokens, 1) == 0;
    }

private:
    const std::string& text;
    size_t begin = 0;
    size_t end = 0;
    size_t following = 0;
    int number = 0;
};

// The lines of a configuration, as the data reader takes them: a head line
// with n >= 1 atoms, lattice lines of three numbers, atom lines of a label
// that begins with a letter and twelve numbers.
bool isHeadLine(char* line, int* natom)
{
    datarecord::Head head;
    *natom = 0;
    if (datarecord::readHead(line, &head) != datarecord::GOOD || head.numAtoms < 1)
    {
        return false;
    }
    *natom = head.numAtoms;
    return true;
}

bool isLatticeLine(char* line)
{
    double row[3];
    return datarecord::readCellRow<real>(line, row) == datarecord::GOOD;
}

bool isAtomLine(char* line)
{
    datarecord::Atom atom;
    return datarecord::readAtom<real>(line, &atom) == datarecord::GOOD && isalpha((unsigned char) atom.label[0]) &&
           atom.label.size() <= ELEMENT_NAME_MAX;
}

// Finds the configurations of a file and checks the shape of each: a head
// line, three lattice lines and as many atom lines as the head line says.
// Blank lines may end the file; anything else that is not a configuration
// stops the run, naming the configuration and the line.
void findBlocks(DataFile* file)
{
    const char* fileName = file->fileName;
    LineReader reader(file->text);
    char line[DATA_LINE_MAX + 1];

    while (reader.next())
    {
        const int igeom = (int) file->blocks.size() + 1;
        const size_t begin = reader.lineBegin();

        if (reader.blank(igeom, fileName))
        {
            // only blank lines may follow
            const int blankLine = reader.lineNumber();
            while (reader.next())
            {
                if (!reader.blank(igeom, fileName))
                {
                    stop_by_format("cannot read geometry #%d at line %d: %s", igeom, blankLine, fileName);
                }
            }
            break;
        }

        int natom = 0;
        if (!reader.copy(line, igeom, fileName) || !isHeadLine(line, &natom))
        {
            stop_by_format("cannot read geometry #%d at line %d: %s", igeom, reader.lineNumber(), fileName);
        }

        for (int ivec = 1; ivec <= 3; ++ivec)
        {
            const bool present = reader.next();
            if (!present || !reader.copy(line, igeom, fileName) || !isLatticeLine(line))
            {
                stop_by_format("cannot read lattice #%d of geometry #%d at line %d: %s",
                               ivec, igeom, reader.lineNumber() + (present ? 0 : 1), fileName);
            }
        }

        for (int iatom = 1; iatom <= natom; ++iatom)
        {
            const bool present = reader.next();
            if (!present || !reader.copy(line, igeom, fileName) || !isAtomLine(line))
            {
                stop_by_format("cannot read atom #%d of geometry #%d at line %d: %s",
                               iatom, igeom, reader.lineNumber() + (present ? 0 : 1), fileName);
            }
        }

        file->blocks.push_back(DataBlock{begin, reader.nextBegin()});
    }
}

// Copies one configuration; a last line without its line feed gets one.
void writeBlock(FILE* fp, const DataFile& file, const DataBlock& block)
{
    const char* data = file.text.data();
    fwrite(data + block.begin, 1, block.end - block.begin, fp);
    if (block.end > block.begin && data[block.end - 1] != '\n')
    {
        fputc('\n', fp);
    }
}

// Everything written has reached the disk.
bool finishFile(FILE* fp)
{
    return fflush(fp) == 0 && fsync(fileno(fp)) == 0 && ferror(fp) == 0;
}

// Writes both new files and puts them in place, the testing file first.
// Returns null on success, else the name of the file that failed; the
// temporary files are gone by then. *testReplaced tells whether the testing
// file had been replaced before the failure.
const char* writeNewFiles(const DataFile& train, const DataFile& test, const std::vector<int>& idxTrainData,
                          int numTest, bool* testReplaced)
{
    *testReplaced = false;
    AtomicFile newTest(test.fileName);
    if (newTest.get() == nullptr)
    {
        return test.fileName;
    }
    AtomicFile newTrain(train.fileName);
    if (newTrain.get() == nullptr)
    {
        return train.fileName;
    }

    // the testing file keeps its configurations; the moved ones follow
    for (const DataBlock& block : test.blocks)
    {
        writeBlock(newTest.get(), test, block);
    }
    const int numBlocks = (int) idxTrainData.size();
    for (int k = 0; k < numTest; ++k)
    {
        writeBlock(newTest.get(), train, train.blocks[idxTrainData[k]]);
        if (k == numTest / 2)
        {
            killPoint("writing", newTest.get());
        }
    }
    for (int k = numTest; k < numBlocks; ++k)
    {
        writeBlock(newTrain.get(), train, train.blocks[idxTrainData[k]]);
    }

    if (!finishFile(newTest.get()))
    {
        return test.fileName;
    }
    if (!finishFile(newTrain.get()))
    {
        return train.fileName;
    }
    killPoint("written");

    if (!newTest.commit())
    {
        return test.fileName;
    }
    *testReplaced = true;
    killPoint("test-renamed");

    if (!newTrain.commit())
    {
        return train.fileName;
    }
    killPoint("train-renamed");
    return nullptr;
}

}

void splitTrainingData(const char* fileNameTrain, const char* fileNameTest, real rate)
{
    if (!isRate(rate))
    {
        printf("\nrate to split training data into testing data:\n");
        printf(">>> ");
        fflush(stdout);
        rate = answerRate(rate);
        if (!isRate(rate))
        {
            printf("\n  * Incorrect rate of splitting: %.3f\n\n", (double) rate);
            fflush(stdout);
            return;
        }
    }

    printf("\n  * Read old training data.\n");
    fflush(stdout);

    DataFile train;
    train.fileName = fileNameTrain;
    readWholeFile(fileNameTrain, false, &train.text);
    findBlocks(&train);

    const int numBlocks = (int) train.blocks.size();
    printf("\n  * Number of geometries in old training data: %d.\n", numBlocks);
    fflush(stdout);

    // the testing file is checked as well: its configurations stay
    DataFile test;
    test.fileName = fileNameTest;
    if (readWholeFile(fileNameTest, true, &test.text))
    {
        findBlocks(&test);
    }
    killPoint("read");

    // Fisher-Yates shuffle
    std::vector<int> idxTrainData(numBlocks);
    for (int i = 0; i < numBlocks; ++i)
    {
        idxTrainData[i] = i;
    }
    for (int i = numBlocks - 1; i >= 1; --i)
    {
        const double u = random_real_double();
        int j = (int) (((double) (i + 1)) * u);
        j = j < 0 ? 0 : (j > i ? i : j);
        if (j != i)
        {
            const int k = idxTrainData[i];
            idxTrainData[i] = idxTrainData[j];
            idxTrainData[j] = k;
        }
    }

    const int numTest = (int) (((real) numBlocks) * rate);
    const int numTrain = numBlocks - numTest;
    if (numTest < 1 || numTrain < 1)
    {
        stop_by_format("too less #geometries: %s", fileNameTrain);
    }

    bool testReplaced = false;
    const char* failed = writeNewFiles(train, test, idxTrainData, numTest, &testReplaced);
    if (failed != nullptr && testReplaced)
    {
        stop_by_format("cannot open file: %s (the geometries moved to %s are also still in it)",
                       failed, fileNameTest);
    }
    if (failed != nullptr)
    {
        stop_by_format("cannot open file: %s", failed);
    }

    printf("\n  * Split %.3f of old training data -> new training data.\n", (double) (ONE - rate));
    printf("\n  * Number of geometries in new training data: %d.\n", numTrain);
    printf("\n  * Split %.3f of old training data -> new testing data.\n", (double) rate);
    printf("\n  * Number of geometries in new testing data: %d.\n", numTest);
    printf("\n");
    fflush(stdout);
}
