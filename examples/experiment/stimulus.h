/* stimulus.h -- the trials' moving stimulus: a dot that traces a figure
 * of eight over the middle of the display, once every four seconds.
 */
#ifndef KX_EXPERIMENT_STIMULUS_H
#define KX_EXPERIMENT_STIMULUS_H

#ifdef __cplusplus
extern "C" {
#endif

#define STIMULUS_PERIOD_MS 4000.0
#define STIMULUS_RADIUS_PX 12

/* Where the dot is t_ms after the stimulus started, on a display of w x h
 * pixels. */
void stimulus_position(double t_ms, int w, int h, double* x, double* y);

#ifdef __cplusplus
}
#endif

#endif
