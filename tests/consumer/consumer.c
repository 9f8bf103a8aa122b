/* An application of the installed library: one export, no board needed. */
#include <galvor.h>

int main(void) { return GALVOR_GetDllVersion() == 0x102 ? 0 : 1; }
