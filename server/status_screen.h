// The status screen: the frame over rows 1 to 14, the help box over rows 16 to 25.
#pragma once

void screen_draw();
void help_box();
void video_detect();
