#ifndef LBFGSSETTINGS_H_
#define LBFGSSETTINGS_H_

#include "Property.h"

#include <lbfgs.h>

// The liblbfgs settings of the trainers and the pair-potential fit: the
// given memory and gradient tolerance, the line search of the settings, and
// in single-precision builds step limits and a tolerance that suit float
// objectives; everything else keeps liblbfgs's defaults.
inline void lbfgs_settings(const Property* property, int memory, double epsilon, lbfgs_parameter_t* param)
{
    lbfgs_parameter_init(param);
    param->m              = memory;
    param->epsilon        = epsilon;
    param->linesearch     = property->getLineSearch();
    param->max_linesearch = property->getLineSteps();
#ifndef KIRUN_DOUBLE
    param->min_step       = 1.0e-10;
    param->max_step       = 1.0e+10;
    param->xtol           = 1.0e-7;
#endif
}

#endif
