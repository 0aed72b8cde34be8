// plova/api.h: export marker of libplova_1_15_28.
//
// The project builds with -fvisibility=hidden. Polymorphic types that cross library boundaries
// (exceptions, sample entries, sources, factories, log contexts) carry PLOVA_API and define their
// key function (the first non-inline virtual function, usually the destructor) in the library, so
// that typeinfo is unique and catch / dynamic_cast work between the host libraries, the bridge, the
// plug-ins and the tests. Codec types defined elsewhere in libplova follow the same rule.
#pragma once

#define PLOVA_API __attribute__((visibility("default")))
