#!/bin/sh

# CAUTION: do not change file names of `inp.lammps' and `out.lammps'
lammps < inp.lammps 1> out.lammps 2> err.lammps 
