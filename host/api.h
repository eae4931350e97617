// Export marker for the host library's shared object.
#pragma once
#define HOST_API __attribute__((visibility("default")))
