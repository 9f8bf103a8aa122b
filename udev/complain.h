/* The helper's lines on standard error, which udev writes to its log. */
#ifndef GALVOR_UDEV_COMPLAIN_H
#define GALVOR_UDEV_COMPLAIN_H

/* Writes "galvor-vfio-group: " and the formatted line; returns -1. */
__attribute__((format(printf, 1, 2))) int Complain(const char *format, ...);

#endif
