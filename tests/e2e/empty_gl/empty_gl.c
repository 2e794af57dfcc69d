/* A libGL.so.1 that exports nothing: what a broken driver install or a
   stray stub library in the loader's path looks like to a program that loads
   its GL library at run time. */
static int nothing_exported;
