#ifndef RECORDSTESTUTIL_H_
#define RECORDSTESTUTIL_H_

#include <string>

namespace drivertest
{

// Three silicon atoms in a cubic cell, the second with x and y fixed: the
// DFT input of the tests of a run's records.
const std::string RECORDS_INPUT = "&CONTROL\n"
                                  "  calculation = 'scf'\n"
                                  "  tprnfor = .true.\n"
                                  "  tkirun = .true.\n"
                                  "/\n"
                                  "&SYSTEM\n"
                                  "  ibrav = 0, nat = 3, ntyp = 1, nosym = .true.\n"
                                  "  ecutwfc = 12.0\n"
                                  "/\n"
                                  "&ELECTRONS\n"
                                  "/\n"
                                  "K_POINTS {gamma}\n"
                                  "CELL_PARAMETERS {angstrom}\n"
                                  "  5.43 0.0 0.0\n"
                                  "  0.0 5.43 0.0\n"
                                  "  0.0 0.0 5.43\n"
                                  "ATOMIC_SPECIES\n"
                                  "Si 28.0855 Si.pz-vbc.UPF\n"
                                  "ATOMIC_POSITIONS {angstrom}\n"
                                  "Si 0.0 0.0 0.0\n"
                                  "Si 1.3575 1.3575 1.3575 0 0 1\n"
                                  "Si 2.715 2.715 0.0\n";

}

#endif
