// Clicks Vig Furniture's show-more button. Answers the JSON text of {success}, which arrives
// whole even when the click loads another page.
(function () {
  const more = document.querySelector('button.action.primary.mst-scroll__button');
  if (more) {
    more.scrollIntoView({behavior: 'instant', block: 'center'});
    more.click();
    return JSON.stringify({success: true});
  }
  return JSON.stringify({success: false});
})()
