"""Accelerated core of the Quorvel kit: extension modules written in C++."""
