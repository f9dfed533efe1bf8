#ifndef SPLITTRAINING_H_
#define SPLITTRAINING_H_

#include "Common.h"

// Moves the share rate (0 < rate < 1) of the configurations of the training
// file, drawn at random, to the end of the testing file and keeps the rest in
// the training file. A rate outside (0, 1) is asked for on standard input;
// when the answer is not inside (0, 1) either, the function reports it and
// returns with both files untouched.
//
// Configurations are copied byte for byte. Both files are checked in full
// before either is touched, and both are written to temporary files first
// and then renamed, the testing file first: a failure leaves both files as
// they were, and a kill between the two renames can only leave the moved
// configurations in both files, never in neither. Called on one process.
void splitTrainingData(const char* fileNameTrain, const char* fileNameTest, real rate);

#endif
