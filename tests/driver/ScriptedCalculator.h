#ifndef SCRIPTEDCALCULATOR_H_
#define SCRIPTEDCALCULATOR_H_

// A calculator whose hooks do what a test sets, and which notes what they
// saw: the base for testing the runner, and a model of an adapter.
#include "Calculator.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

class ScriptedCalculator : public Calculator
{
public:
    // Reads the script fileShell from the working directory; runs it as
    // shellName in the run directory.
    explicit ScriptedCalculator(const char* fileShell, const std::string& shellName = "run.sh")
        : Calculator(fileShell), shellName(shellName)
    {
    }

    std::string shellName;                                    // nameOfShell
    std::vector<std::string> crashNames;                      // nameOfCrash, in order
    std::vector<std::pair<std::string, std::string>> inputs;  // written by writeInpFile (name, text)
    bool inputsWritten = true;                                // writeInpFile's answer
    bool calculating = true;                                  // onCalculating's answer
    std::string resultName = "result.txt";                    // onCalculated: true when not empty

    // What the hooks saw.
    int numCalculating = 0;
    int numCalculated = 0;
    std::string directoryAtCalculated;  // the current directory when onCalculated ran
    std::string result;                 // the text of the result file

    void nameOfShell(char* name) const override
    {
        snprintf(name, NAME_LENGTH, "%s", this->shellName.c_str());
    }

    bool nameOfCrash(int index, char* name) const override
    {
        if (index < 0 || index >= (int) this->crashNames.size())
        {
            return false;
        }
        snprintf(name, NAME_LENGTH, "%s", this->crashNames[index].c_str());
        return true;
    }

    bool writeInpFile(const char* directory) const override
    {
        for (const auto& input : this->inputs)
        {
            FILE* fp = fopen((std::string(directory) + "/" + input.first).c_str(), "w");
            if (fp == nullptr)
            {
                return false;
            }
            fputs(input.second.c_str(), fp);
            fclose(fp);
        }
        return this->inputsWritten;
    }

    bool onCalculating(const char*) override
    {
        ++this->numCalculating;
        return this->calculating;
    }

    bool onCalculated(const char* directory) override
    {
        ++this->numCalculated;
        char* cwd = getcwd(nullptr, 0);
        this->directoryAtCalculated = cwd != nullptr ? cwd : "";
        free(cwd);

        this->result.clear();
        FILE* fp = fopen((std::string(directory) + "/" + this->resultName).c_str(), "r");
        if (fp == nullptr)
        {
            return false;
        }
        int c;
        while ((c = fgetc(fp)) != EOF)
        {
            this->result.push_back((char) c);
        }
        fclose(fp);
        return !this->result.empty();
    }
};

#endif
