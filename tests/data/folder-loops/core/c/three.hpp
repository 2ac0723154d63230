#pragma once

#include "core/a/one.hpp"
#include "core/c/other.hpp"
