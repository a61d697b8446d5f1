// Resolves to true after the given number of milliseconds, measured in the page.
new Promise(r=>setTimeout(r,${ms})).then(()=>true)
