#ifndef REFERENCEPOTENTIAL_H_
#define REFERENCEPOTENTIAL_H_

class Geometry;
class GeometrySet;
class Property;

// A reference potential that data preparation removes from the energies and
// forces of the data before training. The classical potentials implement
// it; data preparation only asks for the removal, at its place among the
// steps of preparing a set.
class ReferencePotential
{
public:
    virtual ~ReferencePotential() {}

    // Collective: removes the potential from the set's geometries in the
    // given work order (OpenMP threads inside, every rank its own share).
    virtual void removeFrom(const GeometrySet* set, const Property* property, Geometry* const* geometries,
                            const int* order, int numOrder) const = 0;
};

#endif
