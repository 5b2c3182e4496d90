"""The version of the package: the project's version (CMake's project(VERSION))."""
__version__ = "1.3.0"
