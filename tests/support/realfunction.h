// A test program that defines a function of the channel library or of Qt
// itself sees every call of the code under test on its way; this finds the
// definition the call then goes on to.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

template <typename F> F realFunction(const char* name)
{
    void* symbol = dlsym(RTLD_NEXT, name);
    if (!symbol)
        throw std::runtime_error(std::string("no real ") + name);
    return reinterpret_cast<F>(symbol);
}
