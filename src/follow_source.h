// Where the reader learns, frame by frame, whether the recording it reads has that frame yet:
// set while a night is followed as the capture program writes it, null otherwise (the frame
// count and the file size then tell, as for a finished night).
#pragma once

class GrowingFrames {
  public:
    virtual ~GrowingFrames() = default;
    // Whether the recording being read is still being written: its frames then come through
    // awaitFrame, its header's count means nothing yet and it has no time stamps.
    // Example: false for a recording whose trailer had arrived before it was opened.
    virtual bool stillWritten() const = 0;
    // Blocks until frame k of that recording is whole in the file (true), or until the
    // recording has ended before it or the run is to end (false); it never returns true for a
    // frame of which a byte is missing.
    virtual bool awaitFrame(int k) = 0;
};

extern GrowingFrames* growingFrames;
