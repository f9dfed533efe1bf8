#ifndef SYMMFUNCFACTORY_H_
#define SYMMFUNCFACTORY_H_

#include "Common.h"
#include "Property.h"
#include "SymmFunc.h"

// Creates the descriptor calculator that the settings ask for.
class SymmFuncFactory
{
public:
    SymmFuncFactory();
    virtual ~SymmFuncFactory();

    // A new calculator owned by the caller, or null for an unknown kind.
    SymmFunc* get(int numElems, const Property* property);
};

#endif
