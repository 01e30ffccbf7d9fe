#include "Platform/X11/DisplaySystem.h"

std::unique_ptr<DisplaySystem> DisplaySystem::create(const std::string&)
{
    return nullptr;
}
