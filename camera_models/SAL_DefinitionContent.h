// Checks of a camera definition record against the rules that every model
// definition keeps: what a fill writes and how, and the content common to
// every model. A check answers one finding per broken rule ("<feature>:
// <what is wrong>"); an empty answer means the record keeps them all.
//
// The checks apply to a record as the default fill and one definition fill
// leave it (the later fills of a build do not change the definition).
#pragma once

#include <string>
#include <vector>

#include "Layers/SAL/B/SAL_CameraDefinition.h"

// Form rules: texts terminated within their field; an enumeration's value
// among the first count entries of its list; nothing written into a feature
// that is not available (the binning and decimation values of 1 that the
// default fill writes excepted); float ranges keep a fourth word of 0 or 1.
std::vector<std::string> SAL_CheckDefinitionForm(const SAL_CameraDefinition& def);

// Content that every definition writes (used_by_select false), and in
// addition what every definition that a model select or route fill runs
// writes (used_by_select true).
std::vector<std::string> SAL_CheckCommonDefinitionContent(const SAL_CameraDefinition& def,
                                                          bool used_by_select);
