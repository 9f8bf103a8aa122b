/* Where the Wine shim lies, for programs that set it up in a Wine prefix
 * (galvor-tool wine-setup). Under Wine, GALVOR.dll reaches its boards
 * through the shim, two files of one name: its PE part, which Wine's DLL
 * search must find (beside the program or in the prefix's 32-bit system
 * folder) marked as a Wine builtin, and its Unix part. Wine then takes both
 * from the folder WINEDLLPATH names, each in a subfolder of its own. An
 * installed Windows package holds that folder as lib/galvor/wine.
 */
#ifndef GALVOR_WINE_H
#define GALVOR_WINE_H

#define GALVOR_WINE_SHIM_DLL "galvorwine.dll"
#define GALVOR_WINE_UNIX_PART "galvorwine.so"
#define GALVOR_WINE_PE_FOLDER "i386-windows"
#define GALVOR_WINE_UNIX_FOLDER "i386-unix"

#endif
