/* The installed headers, compiled as an application would: strict C99 here,
 * C++11 in public_headers.cpp, every warning an error. */
#include <galvor.h>
#include <galvor_bridge.h>
#include <galvor_debug.h>
#include <galvor_device.h>
#include <galvor_driver.h>
#include <galvor_pci.h>
#include <galvor_wine.h>
#ifdef _WIN32
#include <galvor_windows.h>
#endif
#ifdef __linux__
#include <galvor_linux.h>
#endif
#ifndef _WIN32
#include <galvor_sim.h>
#endif

int main(void) { return 0; }
