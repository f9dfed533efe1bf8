/*
 * Defines templateProperty with an empty body, so calling it does nothing.
 */
#include "Property.h"
void Property::templateProperty(const char*, bool, bool) {}
