// The port has no code of its own; this unit carries its signals.
#include "qvr/ui/viewerport.h"
