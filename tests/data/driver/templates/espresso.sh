#!/bin/sh

# CAUTION: do not change file names of `espresso.in' and `espresso.out'
pw.x -in espresso.in 1> espresso.out 2> espresso.err

exit 0
