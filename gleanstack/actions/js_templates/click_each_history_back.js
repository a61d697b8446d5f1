// Goes one step back in the tab's history.
history.back(); true
