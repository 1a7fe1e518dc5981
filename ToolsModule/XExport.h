// Export macro of the core library. The core keeps default visibility for its
// classes so that exceptions thrown by pointer, RTTI and virtual tables match
// across the plug-in boundary; the macro marks what is meant to be public.
#pragma once

#define KELVANE_API __attribute__((visibility("default")))
