// nelvo8-rig: the simulated PC as a program. (Being written.)
#pragma once
