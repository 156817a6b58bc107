# Tests labelled "timing" (vistrel_timing_sensitive in Vistrel.cmake): each one's pass
# depends on how quickly a loaded machine answers, and the reason says why it cannot
# be made exact. Everything else passes at the first try or fails the test command.
