// Found before Qt's own header only when building qrb_model: every QtGui and QtWidgets header
// includes this one, so a model that reaches for a GUI class fails here rather than at review.
#error "qrb_model is the GUI-free layer: move this code to qrb_ui, or drop the GUI include"
