// Export marker for the runtime layer's shared library.
#pragma once
#define PLIN_API __attribute__((visibility("default")))
