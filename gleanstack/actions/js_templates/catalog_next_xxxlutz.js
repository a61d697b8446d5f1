// Clicks XXXLutz's show-more button, which brings the next page of tiles. Answers the JSON text
// of {success}, which arrives whole even when the click loads another page.
(function () {
  const more = document.querySelector('a[data-purpose="listing.loadMore.next.button"]');
  if (more) {
    more.scrollIntoView({behavior: 'instant', block: 'center'});
    more.click();
    return JSON.stringify({success: true});
  }
  return JSON.stringify({success: false});
})()
