#pragma once

#include "core/c/three.hpp"
