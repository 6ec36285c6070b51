// Which places a frame of the map's floating writes onto the drawing. The drift moves a
// body a small fraction of a pixel per frame, so the writes are spread: the cells' places
// every FLOAT_FRAMES-th frame, the neurons' places in the frames after, one share of the
// cells' neurons in each, and nothing in the frames left.
//
// While the view moves the writes wait, and the drift piles up: after a zoom nearly every
// cell and neuron has gone farther than the smallest move worth drawing. So once a zoom
// settles (and after the frame that lays the tags at the new scale), the cells and their
// neurons are written one CATCH_UP_SHARES-th at a time, each cell together with its own
// neurons, before the usual round goes on.

export const FLOAT_FRAMES = 8;
export const NEURON_SHARES = 5;
export const CATCH_UP_SHARES = 8;

export function floatWrites() {
  return { n: 0, catchUp: -1, settled: false };
}

// A zoom settled in this frame: the next frame of floating writes nothing, the ones after
// catch up (see above). A zoom settling during a catch-up starts it over.
export function zoomSettled(s) {
  s.settled = true;
}

// What the next frame writes, given whether a pan or zoom moves the view: null, or
// { cells: true } for every cell's place, { neurons: i } for the neurons of every
// NEURON_SHARES-th cell from the i-th, { catchUp: i } for every CATCH_UP_SHARES-th cell
// from the i-th and its neurons.
export function nextFloatWrite(s, viewMoving) {
  if (s.settled) {
    s.settled = false;
    s.catchUp = 0;
    return null;
  }
  if (viewMoving) return null;
  if (s.catchUp >= 0) {
    const share = s.catchUp++;
    if (s.catchUp === CATCH_UP_SHARES) {
      s.catchUp = -1;
      // The usual round goes on with the cells in the next frame.
      s.n = FLOAT_FRAMES - 1;
    }
    return { catchUp: share };
  }
  s.n = (s.n + 1) % FLOAT_FRAMES;
  if (s.n === 0) return { cells: true };
  if (s.n <= NEURON_SHARES) return { neurons: s.n - 1 };
  return null;
}
