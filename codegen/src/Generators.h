// The six generators: each writes the whole program for a plan.
#pragma once

#include <string>

#include "Plan.h"

namespace codegen::detail {

std::string ShellProgram(const Plan& plan);
std::string PythonProgram(const Plan& plan);
std::string NodeProgram(const Plan& plan);
std::string JavaProgram(const Plan& plan);
std::string GoProgram(const Plan& plan);
std::string PhpProgram(const Plan& plan);

}  // namespace codegen::detail
