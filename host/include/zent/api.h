// zent/api.h: export marker of libzent_1_15_28.
//
// The project builds with -fvisibility=hidden. Every class of this library that crosses a library
// boundary (streams handed to other libraries, anything caught or dynamic_cast elsewhere) carries
// ZENT_API and has an out-of-line key function, so its vtable and typeinfo exist exactly once.
#pragma once

#define ZENT_API __attribute__((visibility("default")))
