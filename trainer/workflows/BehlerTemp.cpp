#include "BehlerTemp.h"
void generateBehler(const char*) {}
