// Opens the list address again.
location.assign(${url}); true
