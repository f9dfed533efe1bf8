#ifndef REFERENCEPOTENTIALS_H_
#define REFERENCEPOTENTIALS_H_

#include "ReferencePotential.h"

#include <memory>
#include <string>

// The pair potential of a classical parameter file, removed by the threads
// from one object that they share.
class ClassicalReference : public ReferencePotential
{
public:
    explicit ClassicalReference(const char* fileNameClass) : fileName(fileNameClass) {}

    void removeFrom(const GeometrySet* set, const Property* property, Geometry* const* geometries,
                    const int* order, int numOrder) const override;

private:
    std::string fileName;
};

// The ReaxFF potential of a parameter file, removed by the threads with an
// evaluator each.
class ReaxFFReference : public ReferencePotential
{
public:
    explicit ReaxFFReference(const char* fileNameReax) : fileName(fileNameReax) {}

    void removeFrom(const GeometrySet* set, const Property* property, Geometry* const* geometries,
                    const int* order, int numOrder) const override;

private:
    std::string fileName;
};

// The reference potential that the settings remove, read from the file;
// null when they remove none or there is no file.
std::unique_ptr<ReferencePotential> newReferencePotential(const Property* property, const char* fileName);

#endif
